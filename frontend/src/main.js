import { boot } from './boot.js';
import './style.css';

boot();
